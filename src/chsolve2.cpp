/*
 * chsolve2: solve A x = y in place, A decomposed by cholesky2 as L D L'.
 *
 * On entry
 *   matrix  column-pointer view left by cholesky2: d(i) on the diagonal (0
 *           for a rejected pivot), l(i, j) at m[i][j], j < i.  Only the
 *           diagonal and the upper triangle are read; nothing is written.
 *   n       order of A.
 *   y       n doubles, the right-hand side.
 * On exit
 *   y       the solution; the component of a rejected pivot is +0.
 *
 * A diagonal element compares equal to zero exactly (-0 too, NaN not).
 */
#include "tolvanex.h"

void chsolve2(double **matrix, int n, double *y)
{
    // Forward substitution: L z = y.
    for (int i = 0; i < n; i++) {
        double sum = y[i];
        for (int j = 0; j < i; j++)
            sum = sum - y[j] * matrix[i][j];
        y[i] = sum;
    }

    // Back substitution: D L' x = z.
    for (int i = n - 1; i >= 0; i--) {
        if (matrix[i][i] == 0) {
            y[i] = 0;
            continue;
        }
        double sum = y[i] / matrix[i][i];
        for (int j = i + 1; j < n; j++)
            sum = sum - y[j] * matrix[j][i];
        y[i] = sum;
    }
}
