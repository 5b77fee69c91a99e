/*
 * dmatrix: build a column-pointer view of a column-major block of doubles.
 *
 * On entry
 *   data           first element of the block (an R vector's storage, or
 *                  transient memory); not read or written here.
 *   column_length  rows per column: the distance, in doubles, between the
 *                  starts of consecutive columns.
 *   column_count   number of columns.
 * Returns
 *   an array of column_count pointers from R_alloc, entry i pointing at
 *   data + i * column_length, so that m[i][j] is row j of column i.  R
 *   reclaims the array when the current .Call returns.
 *
 * Nothing is checked: the fit never passes negative sizes.  The offset is
 * formed in 64 bits so that blocks of more than 2^31 elements are addressed
 * correctly.
 */
#include "tolvanex.h"

#include <cstddef>

double **dmatrix(double *data, int column_length, int column_count)
{
    double **view = reinterpret_cast<double **>(
        R_alloc(static_cast<size_t>(column_count), sizeof(double *)));
    for (int i = 0; i < column_count; i++)
        view[i] = data + static_cast<std::ptrdiff_t>(i) * column_length;
    return view;
}
