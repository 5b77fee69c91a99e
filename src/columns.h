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

}  // namespace tolvanex

#endif
