/*
 * chinv2: inverse of A in place, A decomposed by cholesky2 as L D L'.
 *
 * On entry
 *   matrix  column-pointer view left by cholesky2: d(i) on the diagonal (0
 *           for a rejected pivot), l(j, i) at m[j][i], j > i.  The lower
 *           triangle is never read.
 *   n       order of A.
 * On exit
 *   diagonal and lower triangle  A^-1 (symmetric, so these determine it);
 *                                the row and column of a rejected pivot are
 *                                +0.
 *   upper triangle               what the first pass left: for a positive
 *                                definite A, the elements of L^-1.
 *
 * A generalised inverse when columns were dropped: the inverse of A
 * restricted to the accepted rows and columns, zero elsewhere.
 */
#include "tolvanex.h"

void chinv2(double **matrix, int n)
{
    // Invert D and L in the diagonal and the upper triangle.
    for (int i = 0; i < n; i++) {
        if (!(matrix[i][i] > 0))
            continue;
        matrix[i][i] = 1 / matrix[i][i];
        for (int j = i + 1; j < n; j++) {
            matrix[j][i] = -matrix[j][i];
            for (int k = 0; k < i; k++)
                matrix[j][k] = matrix[j][k] + matrix[j][i] * matrix[i][k];
        }
    }

    // Form L^-T D^-1 L^-1 in the diagonal and the lower triangle.
    for (int i = 0; i < n; i++) {
        if (matrix[i][i] == 0) {
            for (int j = 0; j < i; j++)
                matrix[j][i] = 0;
            for (int j = i; j < n; j++)
                matrix[i][j] = 0;
            continue;
        }
        for (int j = i + 1; j < n; j++) {
            double product = matrix[j][i] * matrix[j][j];
            matrix[i][j] = product;
            for (int k = i; k < j; k++)
                matrix[i][k] = matrix[i][k] + product * matrix[j][k];
        }
    }
}
