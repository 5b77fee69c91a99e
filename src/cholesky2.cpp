/*
 * cholesky2: tolerant L D L' decomposition of a symmetric matrix, in place.
 *
 * A (n x n, symmetric, nominally positive semi-definite) is factored as
 * L D L' with L unit lower triangular, without square roots.  Pivots are taken
 * in index order; a pivot below tolerance * (largest diagonal element of A) is
 * rejected and its column dropped, so of two dependent columns the later one
 * goes.
 *
 * On entry
 *   matrix     column-pointer view; m[i][j] is row j of column i.  The
 *              diagonal and the lower triangle (m[i][j], j > i) hold A; the
 *              upper triangle is not read before it is overwritten.
 *   n          order of A.
 *   tolerance  relative pivot tolerance.
 * On exit
 *   diagonal        d(i) for an accepted pivot, +0 for a rejected one.
 *   upper triangle  m[j][i] = l(j, i) for accepted pivots i < j; for a rejected
 *                   pivot i, m[j][i] keeps what the earlier reductions left.
 *   lower triangle  unchanged.
 * Returns
 *   rank * sign: rank is the number of accepted pivots; sign is -1 when some
 *   rejected pivot lay below -8 * threshold, else +1.
 *
 * Comparisons are strict and false for NaN: a NaN pivot is accepted.
 */
#include "tolvanex.h"

int cholesky2(double **matrix, int n, double tolerance)
{
    if (n <= 0)
        return 0;

    // Copy the lower triangle into the upper one and find the scale.
    double largest = 0;
    for (int i = 0; i < n; i++) {
        if (matrix[i][i] > largest)
            largest = matrix[i][i];
        for (int j = i + 1; j < n; j++)
            matrix[j][i] = matrix[i][j];
    }
    double threshold = tolerance * largest;

    int rank = 0;
    int sign = 1;
    for (int i = 0; i < n; i++) {
        double pivot = matrix[i][i];
        if (pivot < threshold) {
            matrix[i][i] = 0;
            if (pivot < threshold * -8)
                sign = -1;
            continue;
        }
        rank++;
        for (int j = i + 1; j < n; j++) {
            double multiplier = matrix[j][i] / pivot;
            matrix[j][i] = multiplier;
            matrix[j][j] = matrix[j][j] - (multiplier * multiplier) * pivot;
            // matrix[k][i], k > j, is still undivided here
            for (int k = j + 1; k < n; k++)
                matrix[k][j] = matrix[k][j] - matrix[k][i] * multiplier;
        }
    }
    return rank * sign;
}
