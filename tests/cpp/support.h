// Shared helpers of the tolvanex C++ tests: square column-major matrices with
// their column-pointer views, exact (bitwise) comparison of doubles, and a
// fixture that releases R's transient memory after each test.
#ifndef TOLVANEX_TEST_SUPPORT_H
#define TOLVANEX_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tolvanex.h"

namespace tt {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

inline std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline std::string hex(double x)
{
    std::ostringstream s;
    s << std::hexfloat << x;
    return s.str();
}

// Same value to the last bit, the sign of zero included; any NaN matches NaN.
inline ::testing::AssertionResult same(double actual, double expected)
{
    if (std::isnan(expected) ? std::isnan(actual) : bits(actual) == bits(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << hex(actual) << " (" << actual << "), expected "
           << hex(expected) << " (" << expected << ")";
}

// An n x n column-major block and its column pointers: at(i, j) and m()[i][j]
// are row j of column i.  Every element starts as `fill`.
struct Square {
    int n;
    std::vector<double> data;
    std::vector<double *> cols;

    explicit Square(int order, double fill = nan)
        : n(order), data(static_cast<size_t>(order) * order, fill), cols(order)
    {
        for (int i = 0; i < n; i++)
            cols[i] = data.data() + static_cast<size_t>(i) * n;
    }
    Square(const Square &other) : Square(other.n) { data = other.data; }
    Square &operator=(const Square &) = delete;

    double **m() { return cols.data(); }
    double &at(int i, int j) { return data[static_cast<size_t>(i) * n + j]; }
    double at(int i, int j) const { return data[static_cast<size_t>(i) * n + j]; }

    // A symmetric matrix as the kernels take it: a(r, c) given by rows, only
    // the diagonal and the lower triangle (row >= column) stored; the rest
    // keeps `fill`, so that reading it shows up.
    static Square lower(const std::vector<std::vector<double>> &a, double fill = nan)
    {
        Square s(static_cast<int>(a.size()), fill);
        for (int i = 0; i < s.n; i++)
            for (int j = i; j < s.n; j++)
                s.at(i, j) = a[j][i];
        return s;
    }

    // The full symmetric matrix read back from the diagonal and the lower
    // triangle, as r(row, column).
    std::vector<std::vector<double>> mirrored_lower() const
    {
        std::vector<std::vector<double>> r(n, std::vector<double>(n));
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++)
                r[j][i] = r[i][j] = at(i, j);
        return r;
    }
};

// Every element of `s` matches `expected`, given in storage order.
inline void expect_block(const Square &s, const std::vector<double> &expected)
{
    ASSERT_EQ(s.data.size(), expected.size());
    for (int i = 0; i < s.n; i++)
        for (int j = 0; j < s.n; j++)
            EXPECT_TRUE(same(s.at(i, j), expected[static_cast<size_t>(i) * s.n + j]))
                << "at m[" << i << "][" << j << "]";
}

// The lower triangle (row > column) bit for bit equal in two matrices of the
// same order.
inline void expect_same_lower(const Square &actual, const Square &before)
{
    for (int i = 0; i < actual.n; i++)
        for (int j = i + 1; j < actual.n; j++)
            EXPECT_EQ(bits(actual.at(i, j)), bits(before.at(i, j)))
                << "lower triangle changed at m[" << i << "][" << j << "]";
}

// A positive definite 4 x 4 matrix with inexact (decimal) elements; strictly
// diagonally dominant, so well conditioned.
inline std::vector<std::vector<double>> positive_definite_4()
{
    return {{4.0, 1.2, -0.8, 0.5},
            {1.2, 3.5, 0.6, -1.1},
            {-0.8, 0.6, 2.9, 0.7},
            {0.5, -1.1, 0.7, 3.2}};
}

// positive_definite_4 with a dependent row and column inserted at index 3:
// the sum of those at 0 and 1 (as if a covariate were the sum of two
// others).  Its pivot comes out as a rounding residue, not exactly 0.
inline std::vector<std::vector<double>> with_dependent_column()
{
    const auto a = positive_definite_4();
    const int from[5] = {0, 1, 2, -1, 3};
    auto el = [&](int r, int c) {
        if (from[r] < 0 && from[c] < 0)
            return a[0][0] + 2 * a[0][1] + a[1][1];
        if (from[r] < 0)
            return a[0][from[c]] + a[1][from[c]];
        if (from[c] < 0)
            return a[from[r]][0] + a[from[r]][1];
        return a[from[r]][from[c]];
    };
    std::vector<std::vector<double>> b(5, std::vector<double>(5));
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 5; c++)
            b[r][c] = el(r, c);
    return b;
}

// Tests that call into R's transient allocator release what they took.
class TransientMemory : public ::testing::Test {
protected:
    void SetUp() override { mark_ = vmaxget(); }
    void TearDown() override { vmaxset(mark_); }

private:
    void *mark_ = nullptr;
};

}  // namespace tt

#endif
