/*
 * grid_sum.h: sums of products a_i (x_i - m) whose bits do not depend on
 * the order of the terms, without sorting them.  Internal to the library.
 *
 * The products are first scaled by a power of two (exact) so that their
 * bound B = max |p_i| lies in [1/2, 1).  Each is then split into three parts
 * on fixed grids chosen from B and the number of terms n: with 2^(k-1) >= 2^L
 * > n (n < 2^L) and sigma = 1.5 2^k, q = fl(sigma + p) - sigma is p rounded
 * to a multiple of 2^(k-52) (sigma + p stays inside [2^k, 2^(k+1)), where
 * doubles are that far apart), computed exactly, and so is the rest
 * r = p - q, |r| <= 2^(k-53).  A sum of n such multiples stays below 2^k in
 * size, so it is exact, in any order and any grouping.  The rest is split
 * the same way on a finer grid (k - 53 + L + 1), and that rest once more;
 * what is left after the third grid, at most n 2^(k3-53) in all, about
 * 2^(3L - 156) of n B, is dropped.  The result is the three exact sums added
 * from the smallest up and scaled back: one rounding, the same whatever the
 * order of the terms, and closer to the exact sum than a sum in any fixed
 * order.
 */
#ifndef TOLVANEX_GRID_SUM_H
#define TOLVANEX_GRID_SUM_H

#include <cstdint>

namespace tolvanex {

// sum over i = 0 .. n-1 with keep[i] >= 0 of a[i] (x[i] - m); NaN when one
// of these products is not finite.
double grid_dot(const double *a, const int *keep, const double *x, std::int64_t n, double m);
double grid_dot(const double *a, const int *keep, const int *x, std::int64_t n, double m);

}  // namespace tolvanex

#endif
