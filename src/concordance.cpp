/*
 * concordance.cpp: the pair counts behind the concordance of a fit.
 *
 *   cox_concordance_count(order, time, status, weights, strata, x, coef,
 *                         means, offset)
 *
 * Every row i gets the score eta_i = offset_i + sum over columns j of
 * (x_ij - means_j) coef_j (columns with coef_j = 0 left out), summed in
 * column order, the rows read in the caller's order.  The rows counted are
 * those of `order` (1-based indices, sorted by stratum and then time, as the
 * fit keeps them), or, when order is NULL, every row, sorted here by
 * stratum, time, status and score.
 *
 * A pair of rows (i, j) of one stratum is comparable when i is an event and
 * time_j > time_i, or time_j == time_i and j is censored.  It has weight
 * w_i w_j and is concordant when eta_i > eta_j, discordant when
 * eta_i < eta_j and tied when the two are equal.  Out:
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
 * Per stratum the scores are ranked (a radix sort of their bits; equal
 * scores share a rank) and two walks over the rows add weights into a
 * Fenwick tree over the ranks, so that each count takes O(log n) and the
 * whole O(n log n):
 *   backward, from the largest time: at each time the censored rows join
 *   the tree, then each event reads the weight of the rows below its rank
 *   (concordant) and at its rank (tied) among the rows after it, then the
 *   events join;
 *   forward, from the smallest time, in a tree of events only: at each time
 *   the events read the weight below their rank among the earlier events
 *   (discordant, they being the later row), then join, then the censored
 *   rows of the time read theirs.
 * Every sum runs over the rows in the sorted order, which depends only on
 * the rows' contents, so any permutation of the rows gives the same bits.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "columns.h"

namespace {

using tolvanex::columns;
using tolvanex::numeric_type;
using tolvanex::column_count;
using tolvanex::read_doubles;

// What the counts read, in the caller's row order.
struct pair_data {
    std::int64_t n;        // rows given
    const double *start;   // nullptr: right-censored rows
    const double *time;
    const int *status;
    const double *weights;
    const double *offset;
    const int *strata;     // nullptr: one stratum
    columns x;
    const double *coef;
    const double *means;
};

// The same at each sorted position, gathered once so that the walks read in
// sequence.
struct sorted_rows {
    std::int64_t m;
    double *start;         // nullptr: right-censored rows
    double *time;
    int *status;
    double *weights;
    double *score;
    int *code;
    std::int64_t *rank;    // 1-based within the stratum
};

// Sums over the pairs, and per sorted position N_k and D_k.
struct pair_sums {
    double concordant = 0, discordant = 0, tied = 0;
    double *score_sum;     // N_k
    double *weight_sum;    // D_k
};

// Checks the values of row i (0-based) that the walks rely on.
void check_row(const pair_data &d, std::int64_t i)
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
}

// The rows of `order`: in range, with valid values, sorted by stratum and
// then time.
void check_order(const pair_data &d, const int *ord, std::int64_t m)
{
    for (std::int64_t k = 0; k < m; k++) {
        if (ord[k] == NA_INTEGER || ord[k] < 1 || ord[k] > d.n)
            Rf_error("'order' must hold row numbers from 1 to %lld (element %lld)",
                     static_cast<long long>(d.n), static_cast<long long>(k + 1));
        const std::int64_t i = ord[k] - 1;
        check_row(d, i);
        if (k == 0) continue;
        const std::int64_t h = ord[k - 1] - 1;
        const int code = d.strata ? d.strata[i] : 1;
        const int last = d.strata ? d.strata[h] : 1;
        if (code < last)
            Rf_error("'order' must sort the rows by stratum (position %lld)",
                     static_cast<long long>(k + 1));
        if (code == last && d.time[i] < d.time[h])
            Rf_error("'order' must sort the rows by time within each stratum "
                     "(position %lld)", static_cast<long long>(k + 1));
    }
}

// The score of every row, column by column in the caller's order.
void row_scores(const pair_data &d, double *score)
{
    tolvanex::centred_lin_pred(d.x, d.offset, d.coef, d.means, score);
}

// The sort keys of a row, held together so that the sort reads them in
// place rather than through the row numbers.
struct row_key {
    double time;
    double start;
    double score;
    int code;
    int status;
    std::int64_t row;
};

// Every row, by stratum, time, status, start and score.  Rows equal on all
// of them have weight 1 here, so the order among them changes no sum.
void sort_rows(const pair_data &d, const double *score, row_key *keys,
               std::int64_t *pos)
{
    for (std::int64_t i = 0; i < d.n; i++)
        keys[i] = {d.time[i], d.start ? d.start[i] : 0, score[i],
                   d.strata ? d.strata[i] : 1, d.status[i], i};
    std::sort(keys, keys + d.n, [](const row_key &a, const row_key &b) {
        if (a.code != b.code) return a.code < b.code;
        if (a.time != b.time) return a.time < b.time;
        if (a.status != b.status) return a.status < b.status;
        if (a.start != b.start) return a.start < b.start;
        return a.score < b.score;
    });
    for (std::int64_t k = 0; k < d.n; k++) pos[k] = keys[k].row;
}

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

// Ranks of the scores of positions lo .. hi-1 (1-based, equal scores
// sharing one); returns the number of distinct scores.  The ranks depend
// on the values alone, so how the sort orders equal keys does not matter.
std::int64_t rank_scores(sorted_rows &s, std::int64_t lo, std::int64_t hi,
                         const rank_buffers &buf)
{
    const std::int64_t size = hi - lo;
    keyed *a = buf.a;
    for (std::int64_t k = 0; k < size; k++) a[k] = {order_key(s.score[lo + k]), lo + k};
    if (size >= radix_from)
        radix_sort(a, buf.other, size, buf.count);
    else
        std::sort(a, a + size,
                  [](const keyed &x, const keyed &y) { return x.key < y.key; });
    std::int64_t r = 0;
    for (std::int64_t k = 0; k < size; k++) {
        if (k == 0 || a[k].key != a[k - 1].key) r++;
        s.rank[a[k].pos] = r;
    }
    return r;
}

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

// The end of the tied time of position k, searching up to hi.
std::int64_t time_end(const sorted_rows &s, std::int64_t k, std::int64_t hi)
{
    std::int64_t g = k;
    while (g < hi && s.time[g] == s.time[k]) g++;
    return g;
}

// The start of the tied time that ends at position k - 1, searching down to lo.
std::int64_t time_start(const sorted_rows &s, std::int64_t k, std::int64_t lo)
{
    std::int64_t g = k - 1;
    while (g > lo && s.time[g - 1] == s.time[k - 1]) g--;
    return g;
}

// Each event as the earlier row of its pairs: the rows after it.
void backward(const sorted_rows &s, std::int64_t lo, std::int64_t hi,
              rank_tree &t, pair_sums &p)
{
    std::int64_t k = hi;
    while (k > lo) {
        const std::int64_t g = time_start(s, k, lo);
        for (std::int64_t j = g; j < k; j++)
            if (s.status[j] == 0) t.add(s.rank[j], s.weights[j]);
        for (std::int64_t j = g; j < k; j++) {
            if (s.status[j] == 0) continue;
            const std::int64_t r = s.rank[j];
            const double below = tree_upto(t.tree, r - 1);
            const double same = t.at[r];
            const double w = s.weights[j];
            p.concordant = p.concordant + w * below;
            p.tied = p.tied + w * same;
            p.score_sum[j] = below + 0.5 * same;
            p.weight_sum[j] = t.total;
        }
        for (std::int64_t j = g; j < k; j++)
            if (s.status[j] == 1) t.add(s.rank[j], s.weights[j]);
        k = g;
    }
}

// Row j as the later row of its pairs: the earlier events in the tree.
void read_earlier(const sorted_rows &s, std::int64_t j, const rank_tree &t,
                  pair_sums &p)
{
    const std::int64_t r = s.rank[j];
    const double below = tree_upto(t.tree, r - 1);
    const double same = t.at[r];
    p.discordant = p.discordant + s.weights[j] * below;
    p.score_sum[j] = p.score_sum[j] + ((t.total - below) - 0.5 * same);
    p.weight_sum[j] = p.weight_sum[j] + t.total;
}

// Each row as the later row of its pairs: the events before it, and for a
// censored row those at its time too.
void forward(const sorted_rows &s, std::int64_t lo, std::int64_t hi,
             rank_tree &t, pair_sums &p)
{
    std::int64_t k = lo;
    while (k < hi) {
        const std::int64_t g = time_end(s, k, hi);
        for (std::int64_t j = k; j < g; j++)
            if (s.status[j] == 1) read_earlier(s, j, t, p);
        for (std::int64_t j = k; j < g; j++)
            if (s.status[j] == 1) t.add(s.rank[j], s.weights[j]);
        for (std::int64_t j = k; j < g; j++)
            if (s.status[j] == 0) read_earlier(s, j, t, p);
        k = g;
    }
}

// ---- interval (start, stop] rows ---------------------------------------
//
// Row j is at risk at t when start_j < t <= time_j.  An event i at t_i is
// the earlier row of a pair with every row j of its stratum at risk at t_i
// except the events at t_i itself (tied in time).  Seen from row j, the
// events it is the later row for are those with start_j < t_i < time_j,
// and t_i = time_j too when j is censored: its window of event times.

// The risk set of the backward walk over the rows in time order: the tree
// of the rows at risk by rank, rows joining at their time and leaving when
// the walk passes their start.  Leaving subtracts from the tree, whose
// rounding errors are of the order of the largest total it held since it
// was formed: when the total falls below a fixed fraction of that peak,
// the tree is formed again from the rows at risk (as the interval fit does
// with its sums), so every read is accurate relative to the risk set's
// weight.
constexpr double kept_fraction = 1.0 / 16;

struct risk_set {
    rank_tree t;
    std::int64_t *next, *prev;  // rows at risk: a list linked both ways
    std::int64_t head;          // -1 when empty
    std::int64_t *touched;      // rows whose ranks' nodes may be nonzero
    std::int64_t ntouched;
    double peak;                // largest total since the tree was formed
    bool left;                  // rows left since then

    void clear_all()
    {
        t.clear();
        head = -1;
        ntouched = 0;
        peak = 0;
        left = false;
    }
    void enter(const sorted_rows &s, std::int64_t k)
    {
        next[k] = head;
        prev[k] = -1;
        if (head >= 0) prev[head] = k;
        head = k;
        touched[ntouched++] = k;
        t.add(s.rank[k], s.weights[k]);
        peak = std::max(peak, t.total);
    }
    void leave(const sorted_rows &s, std::int64_t k)
    {
        if (prev[k] >= 0) next[prev[k]] = next[k];
        else head = next[k];
        if (next[k] >= 0) prev[next[k]] = prev[k];
        t.add(s.rank[k], -s.weights[k]);
        left = true;
    }
    // Zero the nodes every touched row's rank reaches, then add the rows
    // at risk again, in the list's order.
    void reform(const sorted_rows &s)
    {
        for (std::int64_t q = 0; q < ntouched; q++) {
            const std::int64_t r0 = s.rank[touched[q]];
            t.at[r0] = 0;
            for (std::int64_t r = r0; r <= t.size; r += r & -r) t.tree[r] = 0;
        }
        t.total = 0;
        ntouched = 0;
        peak = 0;
        left = false;
        for (std::int64_t k = head; k >= 0; k = next[k]) {
            touched[ntouched++] = k;
            t.add(s.rank[k], s.weights[k]);
        }
        peak = t.total;
    }
};

// Each event as the earlier row of its pairs: the rows at risk at its time.
// by_start holds the positions lo .. hi-1 sorted by start.
void backward_intervals(const sorted_rows &s, std::int64_t lo, std::int64_t hi,
                        const std::int64_t *by_start, risk_set &rs, pair_sums &p)
{
    rs.clear_all();
    std::int64_t pending = hi - 1;  // next entry of by_start to leave
    std::int64_t k = hi;
    while (k > lo) {
        const std::int64_t g = time_start(s, k, lo);
        const double now = s.time[g];
        // every row starting at or after now joined at a later time
        for (; pending >= lo && s.start[by_start[pending - lo]] >= now; pending--)
            rs.leave(s, by_start[pending - lo]);
        bool events = false;
        for (std::int64_t j = g; j < k; j++) {
            if (s.status[j] == 0) rs.enter(s, j);
            else events = true;
        }
        if (events && rs.left && rs.t.total < kept_fraction * rs.peak) rs.reform(s);
        for (std::int64_t j = g; j < k; j++) {
            if (s.status[j] == 0) continue;
            const std::int64_t r = s.rank[j];
            p.score_sum[j] = tree_upto(rs.t.tree, r - 1) + 0.5 * rs.t.at[r];
            p.weight_sum[j] = rs.t.total;
        }
        for (std::int64_t j = g; j < k; j++)
            if (s.status[j] == 1) rs.enter(s, j);
        k = g;
    }
}

// Sum tree over the events of a stratum in time order: node v holds the
// sum of its two children, formed again on each change, so that every node
// is a sum of non-negative weights and a range sum is accurate relative to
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

// Working storage of the later-row sums.
struct window_sums {
    std::int64_t *event_pos;    // positions of the stratum's events, time order
    double *event_time;
    std::int64_t *event_of;     // per position: index of its event, or -1
    std::int64_t *from, *to;    // per position: its window of event indices
    double *lower, *same, *higher;  // per position: window weight by rank
    event_tree tree;
};

// First event index whose time is above t (strictly when strict, else at
// or above).
std::int64_t first_event(const double *et, std::int64_t ne, double t, bool strict)
{
    return strict ? std::upper_bound(et, et + ne, t) - et
                  : std::lower_bound(et, et + ne, t) - et;
}

// Each row as the later row of its pairs: the weight of the events of its
// window with a lower score, the same score and a higher one, from sweeps
// over the rows in order of rank (a[] the positions lo .. hi-1 in rank
// order) with the tree holding the events of the ranks passed.
void later_intervals(const sorted_rows &s, std::int64_t lo, std::int64_t hi,
                     const keyed *a, window_sums &w)
{
    std::int64_t ne = 0;
    for (std::int64_t k = lo; k < hi; k++) {
        w.event_of[k] = -1;
        if (s.status[k] == 1) {
            w.event_pos[ne] = k;
            w.event_time[ne] = s.time[k];
            w.event_of[k] = ne++;
        }
    }
    for (std::int64_t k = lo; k < hi; k++) {
        w.from[k] = first_event(w.event_time, ne, s.start[k], true);
        w.to[k] = first_event(w.event_time, ne, s.time[k], s.status[k] == 0);
        w.lower[k] = w.same[k] = w.higher[k] = 0;
    }
    if (ne == 0) return;
    w.tree.size = ne;
    const std::int64_t size = hi - lo;
    auto group_end = [&](std::int64_t q) {
        std::int64_t e = q + 1;
        while (e < size && s.rank[a[e].pos] == s.rank[a[q].pos]) e++;
        return e;
    };
    // rows read before their rank's events join: lower ranks
    w.tree.clear();
    for (std::int64_t q = 0, e; q < size; q = e) {
        e = group_end(q);
        for (std::int64_t u = q; u < e; u++) {
            const std::int64_t k = a[u].pos;
            w.lower[k] = w.tree.sum(w.from[k], w.to[k]);
        }
        for (std::int64_t u = q; u < e; u++) {
            const std::int64_t k = a[u].pos;
            if (w.event_of[k] >= 0) w.tree.set(w.event_of[k], s.weights[k]);
        }
    }
    // the same from the highest rank down: higher ranks
    w.tree.clear();
    for (std::int64_t q = size, b; q > 0; q = b) {
        b = q - 1;
        while (b > 0 && s.rank[a[b - 1].pos] == s.rank[a[q - 1].pos]) b--;
        for (std::int64_t u = b; u < q; u++) {
            const std::int64_t k = a[u].pos;
            w.higher[k] = w.tree.sum(w.from[k], w.to[k]);
        }
        for (std::int64_t u = b; u < q; u++) {
            const std::int64_t k = a[u].pos;
            if (w.event_of[k] >= 0) w.tree.set(w.event_of[k], s.weights[k]);
        }
    }
    // each rank's own events alone, set and then zeroed: the same rank
    w.tree.clear();
    for (std::int64_t q = 0, e; q < size; q = e) {
        e = group_end(q);
        for (std::int64_t u = q; u < e; u++) {
            const std::int64_t k = a[u].pos;
            if (w.event_of[k] >= 0) w.tree.set(w.event_of[k], s.weights[k]);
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

// The counts of interval rows, stratum by stratum: the earlier-row sums
// from the backward walk over the risk sets, the later-row sums (and with
// them the pair weights) from the windows of event times.
void count_intervals(sorted_rows &s, std::int64_t largest, rank_tree &t,
                     const rank_buffers &buf, pair_sums &p)
{
    const std::int64_t m = s.m;
    auto longs = [](std::int64_t k) {
        return reinterpret_cast<std::int64_t *>(R_alloc(k + 1, sizeof(std::int64_t)));
    };
    auto doubles = [](std::int64_t k) {
        return reinterpret_cast<double *>(R_alloc(k + 1, sizeof(double)));
    };
    risk_set rs;
    rs.t = t;
    rs.next = longs(m);
    rs.prev = longs(m);
    rs.touched = longs(largest);
    std::int64_t *by_start = longs(largest);
    window_sums w;
    w.event_pos = longs(largest);
    w.event_time = doubles(largest);
    w.event_of = longs(m);
    w.from = longs(m);
    w.to = longs(m);
    w.lower = doubles(m);
    w.same = doubles(m);
    w.higher = doubles(m);
    w.tree.node = doubles(2 * largest);
    for (std::int64_t lo = 0, hi; lo < m; lo = hi) {
        hi = lo + 1;
        while (hi < m && s.code[hi] == s.code[lo]) hi++;
        rs.t.size = rank_scores(s, lo, hi, buf);
        for (std::int64_t k = lo; k < hi; k++) by_start[k - lo] = k;
        std::sort(by_start, by_start + (hi - lo), [&](std::int64_t a, std::int64_t b) {
            return s.start[a] != s.start[b] ? s.start[a] < s.start[b] : a < b;
        });
        backward_intervals(s, lo, hi, by_start, rs, p);
        later_intervals(s, lo, hi, buf.a, w);
    }
    for (std::int64_t k = 0; k < m; k++) {
        const double wk = s.weights[k];
        p.concordant = p.concordant + wk * w.higher[k];
        p.discordant = p.discordant + wk * w.lower[k];
        p.tied = p.tied + wk * w.same[k];
        p.score_sum[k] = p.score_sum[k] + (w.higher[k] + 0.5 * w.same[k]);
        p.weight_sum[k] = p.weight_sum[k] + ((w.lower[k] + w.same[k]) + w.higher[k]);
    }
}

}  // namespace

namespace {

// The boundary of both entry points; start is R_NilValue for right-censored
// rows.
SEXP count_pairs(SEXP order, SEXP start, SEXP time, SEXP status, SEXP weights,
                 SEXP offset, SEXP strata, SEXP x, SEXP coef, SEXP means)
{
    pair_data d;
    if (TYPEOF(time) != REALSXP) Rf_error("'time' must be a double vector");
    d.n = XLENGTH(time);
    d.time = REAL(time);
    d.start = Rf_isNull(start) ? nullptr : read_doubles(start, d.n, "start");
    if (TYPEOF(status) != INTSXP || XLENGTH(status) != d.n)
        Rf_error("'status' must be an integer vector of length %lld",
                 static_cast<long long>(d.n));
    d.status = INTEGER(status);
    d.weights = read_doubles(weights, d.n, "weights");
    d.offset = read_doubles(offset, d.n, "offset");
    if (Rf_isNull(strata)) {
        d.strata = nullptr;
    } else {
        if (TYPEOF(strata) != INTSXP || XLENGTH(strata) != d.n)
            Rf_error("'strata' must be NULL or an integer vector of length %lld",
                     static_cast<long long>(d.n));
        d.strata = INTEGER(strata);
    }
    const int p = column_count(x, d.n);
    d.coef = read_doubles(coef, p, "coef");
    d.means = read_doubles(means, p, "means");
    const int *ord = nullptr;
    std::int64_t m = d.n;
    if (!Rf_isNull(order)) {
        if (TYPEOF(order) != INTSXP)
            Rf_error("'order' must be NULL or an integer vector");
        ord = INTEGER(order);
        m = XLENGTH(order);
        check_order(d, ord, m);
    } else {
        for (std::int64_t i = 0; i < d.n; i++) check_row(d, i);
    }
    d.x.n = d.n;
    d.x.p = p;
    tolvanex::point_columns(x, d.x);

    // the scores; one that is NaN could not be ordered
    double *score = reinterpret_cast<double *>(R_alloc(d.n + 1, sizeof(double)));
    row_scores(d, score);
    for (std::int64_t k = 0; k < m; k++) {
        const std::int64_t i = ord ? ord[k] - 1 : k;
        if (std::isnan(score[i]))
            Rf_error("the linear predictor of row %lld is NaN: check 'x', "
                     "'coef', 'means' and 'offset'", static_cast<long long>(i + 1));
    }
    std::int64_t *pos = nullptr;
    if (!ord) {
        pos = reinterpret_cast<std::int64_t *>(R_alloc(d.n + 1, sizeof(std::int64_t)));
        const void *mark = vmaxget();
        row_key *keys = reinterpret_cast<row_key *>(R_alloc(d.n + 1, sizeof(row_key)));
        sort_rows(d, score, keys, pos);
        vmaxset(mark);  // the keys are not needed after the sort
    }

    sorted_rows s;
    s.m = m;
    s.start = d.start ? reinterpret_cast<double *>(R_alloc(m + 1, sizeof(double)))
                      : nullptr;
    s.time = reinterpret_cast<double *>(R_alloc(m + 1, sizeof(double)));
    s.status = reinterpret_cast<int *>(R_alloc(m + 1, sizeof(int)));
    s.weights = reinterpret_cast<double *>(R_alloc(m + 1, sizeof(double)));
    s.score = reinterpret_cast<double *>(R_alloc(m + 1, sizeof(double)));
    s.code = reinterpret_cast<int *>(R_alloc(m + 1, sizeof(int)));
    s.rank = reinterpret_cast<std::int64_t *>(R_alloc(m + 1, sizeof(std::int64_t)));
    for (std::int64_t k = 0; k < m; k++) {
        const std::int64_t i = ord ? ord[k] - 1 : pos[k];
        if (s.start) s.start[k] = d.start[i];
        s.time[k] = d.time[i];
        s.status[k] = d.status[i];
        s.weights[k] = d.weights[i];
        s.score[k] = score[i];
        s.code[k] = d.strata ? d.strata[i] : 1;
    }

    pair_sums sums;
    sums.score_sum = reinterpret_cast<double *>(R_alloc(m + 1, sizeof(double)));
    sums.weight_sum = reinterpret_cast<double *>(R_alloc(m + 1, sizeof(double)));
    for (std::int64_t k = 0; k < m; k++) sums.score_sum[k] = sums.weight_sum[k] = 0;
    // one tree, each stratum using its first (rows + 1) entries
    std::int64_t largest = 0;
    for (std::int64_t lo = 0, hi; lo < m; lo = hi) {
        hi = lo + 1;
        while (hi < m && s.code[hi] == s.code[lo]) hi++;
        largest = std::max(largest, hi - lo);
    }
    rank_tree t;
    t.tree = reinterpret_cast<double *>(R_alloc(largest + 1, sizeof(double)));
    t.at = reinterpret_cast<double *>(R_alloc(largest + 1, sizeof(double)));
    rank_buffers buf;
    buf.a = reinterpret_cast<keyed *>(R_alloc(largest + 1, sizeof(keyed)));
    buf.other = reinterpret_cast<keyed *>(
        R_alloc(largest >= radix_from ? largest : 1, sizeof(keyed)));
    buf.count = reinterpret_cast<std::int64_t *>(
        R_alloc(digits * digit_values, sizeof(std::int64_t)));
    if (s.start) {
        count_intervals(s, largest, t, buf, sums);
    } else {
        for (std::int64_t lo = 0, hi; lo < m; lo = hi) {
            hi = lo + 1;
            while (hi < m && s.code[hi] == s.code[lo]) hi++;
            t.size = rank_scores(s, lo, hi, buf);
            t.clear();
            backward(s, lo, hi, t, sums);
            t.clear();
            forward(s, lo, hi, t, sums);
        }
    }

    const double comparable = (sums.concordant + sums.discordant) + sums.tied;
    const double c = (sums.concordant + 0.5 * sums.tied) / comparable;
    double spread = 0;
    for (std::int64_t k = 0; k < m; k++) {
        const double dev = sums.score_sum[k] - c * sums.weight_sum[k];
        spread = spread + s.weights[k] * (dev * dev);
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
    UNPROTECT(2);
    return result;
}

}  // namespace

SEXP cox_concordance_count(SEXP order, SEXP time, SEXP status, SEXP weights,
                           SEXP offset, SEXP strata, SEXP x, SEXP coef,
                           SEXP means)
{
    return count_pairs(order, R_NilValue, time, status, weights, offset, strata,
                       x, coef, means);
}

SEXP cox_concordance_intervals(SEXP order, SEXP start, SEXP time, SEXP status,
                               SEXP weights, SEXP offset, SEXP strata, SEXP x,
                               SEXP coef, SEXP means)
{
    if (Rf_isNull(start)) Rf_error("'start' must be a double vector");
    return count_pairs(order, start, time, status, weights, offset, strata, x,
                       coef, means);
}
