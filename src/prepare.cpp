/*
 * prepare.cpp: walks over the covariates that the R layer makes while it
 * prepares a fit and checks its answer, without copying them.
 *
 * The covariates come either as a numeric matrix (double, integer or
 * logical) or as a list of numeric columns of equal length (the columns of a
 * model frame).  Rows are chosen by 1-based indices, as R gives them.
 *
 *   cox_gather(x, ord)      a fresh double matrix of the rows ord (all rows
 *                           when ord is NULL), in that order: the sorted copy
 *                           the fit works on, unshared so that it is not
 *                           copied again;
 *   cox_scan(x, rows, b)    one pass over the rows: the linear predictor
 *                           x b (none when b is NULL), each column's smallest
 *                           and largest value and its count of NA and NaN.
 */
#include <climits>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "columns.h"

namespace {

using tolvanex::columns;
using tolvanex::numeric_type;

// Reads the source; raises an R error naming 'x' when it is neither form.
// Nothing with a destructor is alive in the caller when this may raise.
void read_columns(SEXP x, columns &c)
{
    if (TYPEOF(x) == VECSXP) {
        const R_xlen_t p = XLENGTH(x);
        if (p > INT_MAX) Rf_error("'x' has too many columns");
        c.p = static_cast<int>(p);
        c.n = 0;
        for (int j = 0; j < c.p; j++) {
            SEXP v = VECTOR_ELT(x, j);
            if (!numeric_type(v) || Rf_isMatrix(v))
                Rf_error("'x' must be a list of numeric vectors (column %d is not)",
                         j + 1);
            if (j == 0) c.n = XLENGTH(v);
            else if (XLENGTH(v) != c.n)
                Rf_error("the columns of 'x' must have equal lengths (column %d)",
                         j + 1);
        }
    } else {
        if (!numeric_type(x) || !Rf_isMatrix(x))
            Rf_error("'x' must be a numeric matrix or a list of numeric columns");
        c.n = Rf_nrows(x);
        c.p = Rf_ncols(x);
    }
    tolvanex::point_columns(x, c);
}

// 1-based row indices, each within 1 ... n; NULL means every row.
const int *read_rows(SEXP rows, std::int64_t n, const char *name, R_xlen_t *count)
{
    if (Rf_isNull(rows)) {
        *count = static_cast<R_xlen_t>(n);
        return nullptr;
    }
    if (TYPEOF(rows) != INTSXP)
        Rf_error("'%s' must be an integer vector or NULL", name);
    const int *r = INTEGER(rows);
    const R_xlen_t m = XLENGTH(rows);
    for (R_xlen_t k = 0; k < m; k++)
        if (r[k] == NA_INTEGER || r[k] < 1 || r[k] > n)
            Rf_error("'%s' must hold row numbers from 1 to %lld (element %lld)",
                     name, static_cast<long long>(n), static_cast<long long>(k + 1));
    *count = m;
    return r;
}

// out (m x p, column-major) = the rows of x in the order given.
void gather(const columns &c, const int *rows, std::int64_t m, double *out)
{
    for (int j = 0; j < c.p; j++) {
        double *col = out + static_cast<std::int64_t>(j) * m;
        for (std::int64_t k = 0; k < m; k++)
            col[k] = c.at(j, rows ? rows[k] - 1 : k);
    }
}

// lin_pred[k] = sum over j of x[row k, j] * b[j], in ascending j, skipping
// zero coefficients (when b is given); lower and upper the columns' extremes
// over the rows, NaN left aside, and missing their counts of NA and NaN.
void scan(const columns &c, const int *rows, std::int64_t m, const double *b,
          double *lin_pred, double *lower, double *upper, double *missing)
{
    if (b)
        for (std::int64_t k = 0; k < m; k++) lin_pred[k] = 0;
    for (int j = 0; j < c.p; j++) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        std::int64_t nan = 0;
        const bool add = b && b[j] != 0;
        for (std::int64_t k = 0; k < m; k++) {
            const double v = c.at(j, rows ? rows[k] - 1 : k);
            if (v < lo) lo = v;
            if (v > hi) hi = v;
            if (v != v) nan++;
            if (add) lin_pred[k] = v * b[j] + lin_pred[k];
        }
        lower[j] = lo;
        upper[j] = hi;
        missing[j] = static_cast<double>(nan);
    }
}

}  // namespace

SEXP cox_gather(SEXP x, SEXP ord)
{
    columns c;
    read_columns(x, c);
    R_xlen_t m = 0;
    const int *rows = read_rows(ord, c.n, "ord", &m);
    if (m > INT_MAX) Rf_error("'ord' is too long for a matrix");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), c.p));
    gather(c, rows, m, REAL(out));
    UNPROTECT(1);
    return out;
}

SEXP cox_scan(SEXP x, SEXP rows2, SEXP b2)
{
    columns c;
    read_columns(x, c);
    R_xlen_t m = 0;
    const int *rows = read_rows(rows2, c.n, "rows", &m);
    const bool has_b = !Rf_isNull(b2);
    if (has_b && (TYPEOF(b2) != REALSXP || XLENGTH(b2) != c.p))
        Rf_error("'b' must be NULL or a double vector with one value per "
                 "column (%d)", c.p);
    SEXP lin_pred = PROTECT(has_b ? Rf_allocVector(REALSXP, m) : R_NilValue);
    SEXP lower = PROTECT(Rf_allocVector(REALSXP, c.p));
    SEXP upper = PROTECT(Rf_allocVector(REALSXP, c.p));
    SEXP missing = PROTECT(Rf_allocVector(REALSXP, c.p));
    scan(c, rows, m, has_b ? REAL(b2) : nullptr,
         has_b ? REAL(lin_pred) : nullptr, REAL(lower), REAL(upper),
         REAL(missing));
    const char *labels[4] = {"lin_pred", "lower", "upper", "missing"};
    SEXP items[4] = {lin_pred, lower, upper, missing};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    for (int i = 0; i < 4; i++) {
        SET_VECTOR_ELT(out, i, items[i]);
        SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(6);
    return out;
}
