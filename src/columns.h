/*
 * columns.h: a covariate source read as doubles, shared by the R layer's
 * compiled helpers (prepare.cpp, survival.cpp).  The covariates come as a
 * numeric matrix (double, integer or logical) or as a list of numeric
 * columns of equal length; `columns` holds a pointer to each column.  The
 * pointer arrays come from R_alloc, so nothing here needs a destructor when
 * an R error jumps out.  Internal to the library: nothing is exported.
 */
#ifndef TOLVANEX_COLUMNS_H
#define TOLVANEX_COLUMNS_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tolvanex.h"

namespace tolvanex {

struct columns {
    std::int64_t n;  // rows
    int p;
    const double **real;  // double columns, else NULL
    const int **whole;    // integer or logical columns, else NULL

    double at(int j, std::int64_t i) const
    {
        if (real[j]) return real[j][i];
        const int v = whole[j][i];
        return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
    }
};

static_assert(std::is_trivially_destructible<columns>::value,
              "alive across R errors, which jump over destructors");

inline bool numeric_type(SEXP v)
{
    return TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP || TYPEOF(v) == LGLSXP;
}

// Pointer arrays for p columns, from R's transient storage.
inline void allocate_columns(columns &c)
{
    c.real = reinterpret_cast<const double **>(R_alloc(c.p + 1, sizeof(double *)));
    c.whole = reinterpret_cast<const int **>(R_alloc(c.p + 1, sizeof(int *)));
}

// Column j: the data of v from element `offset` on.
inline void set_column(columns &c, int j, SEXP v, std::int64_t offset)
{
    if (TYPEOF(v) == REALSXP) {
        c.real[j] = REAL(v) + offset;
        c.whole[j] = nullptr;
    } else {
        c.real[j] = nullptr;
        c.whole[j] = (TYPEOF(v) == INTSXP ? INTEGER(v) : LOGICAL(v)) + offset;
    }
}

// The pointers of every column of x, a matrix or a list already checked.
inline void point_columns(SEXP x, columns &c)
{
    allocate_columns(c);
    for (int j = 0; j < c.p; j++) {
        if (TYPEOF(x) == VECSXP) set_column(c, j, VECTOR_ELT(x, j), 0);
        else set_column(c, j, x, static_cast<std::int64_t>(j) * c.n);
    }
}

// The number of covariates in x, an n-row numeric matrix or a list of
// numeric columns of length n; raises an R error naming 'x' otherwise.
inline int column_count(SEXP x, std::int64_t n)
{
    if (TYPEOF(x) == VECSXP) {
        if (XLENGTH(x) > INT_MAX) Rf_error("'x' has too many columns");
        const int p = static_cast<int>(XLENGTH(x));
        for (int j = 0; j < p; j++) {
            SEXP v = VECTOR_ELT(x, j);
            if (!numeric_type(v) || Rf_isMatrix(v) || XLENGTH(v) != n)
                Rf_error("'x' must be a list of numeric vectors of length %lld "
                         "(column %d is not)", static_cast<long long>(n), j + 1);
        }
        return p;
    }
    if (!numeric_type(x) || !Rf_isMatrix(x) || Rf_nrows(x) != n)
        Rf_error("'x' must be a numeric matrix with %lld rows or a list of "
                 "numeric columns", static_cast<long long>(n));
    return Rf_ncols(x);
}

// The data of a double vector of length n; an R error naming it otherwise.
inline const double *read_doubles(SEXP v, std::int64_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %lld", name,
                 static_cast<long long>(n));
    return REAL(v);
}

// The data of an integer vector of length n; an R error naming it otherwise.
inline const int *read_ints(SEXP v, std::int64_t n, const char *name)
{
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be an integer vector of length %lld", name,
                 static_cast<long long>(n));
    return INTEGER(v);
}

// The data of `order`, 1-based row numbers from 1 to n; an R error naming
// the first element out of range otherwise.
inline const int *read_order(SEXP order, std::int64_t n, std::int64_t *m)
{
    if (TYPEOF(order) != INTSXP) Rf_error("'order' must be an integer vector");
    *m = XLENGTH(order);
    const int *ord = INTEGER(order);
    for (std::int64_t k = 0; k < *m; k++)
        if (ord[k] == NA_INTEGER || ord[k] < 1 || ord[k] > n)
            Rf_error("'order' must hold row numbers from 1 to %lld (element %lld)",
                     static_cast<long long>(n), static_cast<long long>(k + 1));
    return ord;
}

// Runs of rows given by their 0-based first rows and sizes must follow one
// another and cover all `out` rows, so that each row is written once; an R
// error naming `what` (the rows' vector) otherwise.
inline void check_runs(const int *first, const int *size, std::int64_t runs,
                       std::int64_t out, const char *what)
{
    std::int64_t next = 0;
    for (std::int64_t b = 0; b < runs; b++) {
        if (first[b] != next || size[b] == NA_INTEGER || size[b] < 0 ||
            static_cast<std::int64_t>(first[b]) + size[b] > out)
            Rf_error("'first' and 'size' must give consecutive runs of the rows of "
                     "'%s' (run %lld)", what, static_cast<long long>(b + 1));
        next = next + size[b];
    }
    if (next != out)
        Rf_error("'first' and 'size' must cover the %lld rows of '%s'",
                 static_cast<long long>(out), what);
}

// A named list of count items (not protected: the caller protects it at
// once).
inline SEXP named_list(const SEXP *items, const char *const *labels, int count)
{
    SEXP result = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; k++) {
        SET_VECTOR_ELT(result, k, items[k]);
        SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
}

// A named list of k double vectors of length len (not protected: the caller
// protects it at once), their data in col.
inline SEXP double_columns(const char *const *labels, int k, std::int64_t len,
                           double **col)
{
    SEXP result = PROTECT(Rf_allocVector(VECSXP, k));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, k));
    for (int j = 0; j < k; j++) {
        SEXP v = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(len));
        SET_VECTOR_ELT(result, j, v);
        SET_STRING_ELT(names, j, Rf_mkChar(labels[j]));
        col[j] = REAL(v);
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
}

// Working storage for count values of T from R's transient allocator (one
// spare, so that a count of 0 is a valid block), freed when the call ends.
template <typename T>
inline T *transient(std::int64_t count)
{
    return reinterpret_cast<T *>(R_alloc(static_cast<std::size_t>(count) + 1, sizeof(T)));
}

// lin_pred[i] = lin_pred[i] + (x_ij - m) b over the rows, reading the
// column as its own type.
template <typename T>
inline void add_column_term(const T *col, std::int64_t n, double m, double b,
                            double *lin_pred)
{
    for (std::int64_t i = 0; i < n; i++)
        lin_pred[i] = lin_pred[i] + (static_cast<double>(col[i]) - m) * b;
}

// The centred linear predictor of every row, in the caller's order:
// lin_pred[i] = offset[i] + sum over j of (x_ij - means_j) coef_j, the
// columns in ascending order and those of zero coefficient skipped, so that
// every reader of a fit forms the same bits.  Integer and logical columns
// hold no NA here: the fit refused them.
inline void centred_lin_pred(const columns &x, const double *offset,
                             const double *coef, const double *means,
                             double *lin_pred)
{
    for (std::int64_t i = 0; i < x.n; i++) lin_pred[i] = offset[i];
    for (int j = 0; j < x.p; j++) {
        const double b = coef[j], m = means[j];
        if (b == 0) continue;
        if (x.real[j]) add_column_term(x.real[j], x.n, m, b, lin_pred);
        else add_column_term(x.whole[j], x.n, m, b, lin_pred);
    }
}

}  // namespace tolvanex

#endif
