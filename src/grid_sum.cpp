/*
 * grid_sum.cpp: sums of products whose bits do not depend on the order of
 * the terms (see grid_sum.h for the grids and why the sums on them are
 * exact).  The terms are read in their order, a block of lanes at a time;
 * each lane keeps its own exact sums, and exact sums can be added up in any
 * grouping, so the lanes change no bit.
 */
#include <climits>
#include <cmath>
#include <cstdint>

#include "tolvanex.h"
#include "grid_sum.h"

#if defined(__GNUC__) && !defined(__clang__)
// The lanes are independent; vectorising across them keeps every sum
// exact, hence every result bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace tolvanex {

namespace {

constexpr int lanes = 8;

template <typename T>
inline double product(const double *a, const T *x, std::int64_t i, double m)
{
    return a[i] * (static_cast<double>(x[i]) - m);
}

// The largest |product| over the kept terms; NaN or Inf if one is not finite.
template <typename T>
inline double largest(const double *a, const int *keep, const T *x, std::int64_t n,
                      double m)
{
    double big[lanes] = {0};
    bool finite = true;
    std::int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (int c = 0; c < lanes; c++) {
            const double p = keep[i + c] >= 0 ? std::fabs(product(a, x, i + c, m)) : 0;
            finite = finite && p <= DBL_MAX;
            big[c] = p > big[c] ? p : big[c];
        }
    for (; i < n; i++) {
        const double p = keep[i] >= 0 ? std::fabs(product(a, x, i, m)) : 0;
        finite = finite && p <= DBL_MAX;
        big[0] = p > big[0] ? p : big[0];
    }
    double out = 0;
    for (int c = 0; c < lanes; c++) out = big[c] > out ? big[c] : out;
    return finite ? out : NAN;
}

// The three grids' sigmas for n terms bounded by 1 (see grid_sum.h).
inline void choose_grids(std::int64_t n, double *sigma)
{
    int bits = 0;  // n < 2^bits
    while (bits < 62 && (static_cast<std::int64_t>(1) << bits) <= n) bits++;
    int k = bits + 1;  // 2^(k-1) >= 2^bits > n >= n B
    for (int level = 0; level < 3; level++) {
        sigma[level] = std::ldexp(1.5, k);
        k = (k - 53) + bits + 1;  // the rest is at most 2^(k-53)
    }
}

// The sums on the grids of the products scaled by c1 c2 (powers of two).
template <typename T>
inline double grid_sums(const double *a, const int *keep, const T *x, std::int64_t n,
                        double m, double c1, double c2, const double *sigma)
{
    const double s1 = sigma[0], s2 = sigma[1], s3 = sigma[2];
    double t1[lanes] = {0}, t2[lanes] = {0}, t3[lanes] = {0};
    std::int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (int c = 0; c < lanes; c++) {
            const double p = keep[i + c] >= 0 ? (product(a, x, i + c, m) * c1) * c2 : 0;
            const double q1 = (s1 + p) - s1;
            const double r1 = p - q1;
            const double q2 = (s2 + r1) - s2;
            const double r2 = r1 - q2;
            const double q3 = (s3 + r2) - s3;
            t1[c] = t1[c] + q1;
            t2[c] = t2[c] + q2;
            t3[c] = t3[c] + q3;
        }
    for (; i < n; i++) {
        const double p = keep[i] >= 0 ? (product(a, x, i, m) * c1) * c2 : 0;
        const double q1 = (s1 + p) - s1;
        const double r1 = p - q1;
        const double q2 = (s2 + r1) - s2;
        const double r2 = r1 - q2;
        const double q3 = (s3 + r2) - s3;
        t1[0] = t1[0] + q1;
        t2[0] = t2[0] + q2;
        t3[0] = t3[0] + q3;
    }
    double u1 = 0, u2 = 0, u3 = 0;
    for (int c = 0; c < lanes; c++) {
        u1 = u1 + t1[c];
        u2 = u2 + t2[c];
        u3 = u3 + t3[c];
    }
    return u3 + u2 + u1;
}

template <typename T>
inline double dot(const double *a, const int *keep, const T *x, std::int64_t n, double m)
{
    const double bound = largest(a, keep, x, n, m);
    if (std::isnan(bound)) return NAN;
    if (bound == 0) return 0;
    // bound = f 2^e, f in [1/2, 1): scaled by 2^-e, in two exact steps so
    // that neither factor leaves the doubles
    int e = 0;
    std::frexp(bound, &e);
    const int half = -e / 2;
    const double c1 = std::ldexp(1.0, half), c2 = std::ldexp(1.0, -e - half);
    double sigma[3];
    choose_grids(n, sigma);
    return std::ldexp(grid_sums(a, keep, x, n, m, c1, c2, sigma), e);
}

}  // namespace

TOLVANEX_CLONES
double grid_dot(const double *a, const int *keep, const double *x, std::int64_t n, double m)
{
    return dot(a, keep, x, n, m);
}

TOLVANEX_CLONES
double grid_dot(const double *a, const int *keep, const int *x, std::int64_t n, double m)
{
    return dot(a, keep, x, n, m);
}

}  // namespace tolvanex
