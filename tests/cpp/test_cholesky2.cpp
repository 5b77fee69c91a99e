// cholesky2: tolerant L D L' decomposition in place.
#include "support.h"

namespace {

using tt::nan;
using tt::same;
using tt::Square;
using Rows = std::vector<std::vector<double>>;

// A diagonal matrix (zero off-diagonal elements) in the kernels' layout.
Square diagonal(const std::vector<double> &d)
{
    Rows a(d.size(), std::vector<double>(d.size(), 0.0));
    for (size_t i = 0; i < d.size(); i++)
        a[i][i] = d[i];
    return Square::lower(a);
}

TEST(Cholesky2, NonPositiveOrderReturnsZeroAndTouchesNothing)
{
    EXPECT_EQ(cholesky2(nullptr, 0, 1e-9), 0);
    EXPECT_EQ(cholesky2(nullptr, -2, 1e-9), 0);
    Square s(1, 5.0);
    EXPECT_EQ(cholesky2(s.m(), 0, 1e-9), 0);
    EXPECT_TRUE(same(s.at(0, 0), 5.0));
}

// Which pivots a given threshold accepts, and the sign of the result.  The
// off-diagonal elements are zero, so each pivot reaches its test unchanged.
TEST(Cholesky2, PivotAcceptanceAndSign)
{
    const double below_one = std::nextafter(1.0, 0.0);
    const double below_minus_eight = std::nextafter(-8.0, -16.0);
    struct Case {
        const char *what;
        std::vector<double> diag;
        double tolerance;
        int expected;
        std::vector<double> diag_after;
    };
    const Case cases[] = {
        {"positive 1x1 kept", {4}, 1e-9, 1, {4}},
        {"zero 1x1 accepted: the threshold is 0", {0}, 1e-9, 1, {0}},
        {"-0 1x1 accepted", {-0.0}, 1e-9, 1, {-0.0}},
        {"negative 1x1 rejected: rank 0", {-3}, 1e-9, 0, {0}},
        {"NaN 1x1 accepted", {nan}, 1e-9, 1, {nan}},
        {"all negative: every pivot rejected", {-1, -2}, 1e-9, 0, {0, 0}},
        {"every pivot below a large threshold", {4, 2}, 2, 0, {0, 0}},
        {"pivot exactly at the threshold accepted", {4, 1}, 0.25, 2, {4, 1}},
        {"pivot just below the threshold rejected", {4, below_one}, 0.25, 1, {4, 0}},
        {"rejected pivot at -8 x threshold keeps the sign", {4, -8}, 0.25, 1, {4, 0}},
        {"rejected pivot below -8 x threshold flips it", {4, below_minus_eight}, 0.25, -1, {4, 0}},
        {"negative tolerance rejects no non-negative pivot", {4, 1e-300, 0}, -1, 3, {4, 1e-300, 0}},
        {"negative tolerance: pivot above the threshold", {4, -1}, -1, 2, {4, -1}},
        {"NaN diagonal does not set the scale", {4, 1, nan}, 0.5, 2, {4, 0, nan}},
        {"NaN tolerance accepts every pivot", {4, -1}, nan, 2, {4, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Square s = diagonal(c.diag);
        const Square before = s;
        EXPECT_EQ(cholesky2(s.m(), s.n, c.tolerance), c.expected);
        for (int i = 0; i < s.n; i++)
            EXPECT_TRUE(same(s.at(i, i), c.diag_after[i])) << "d(" << i << ")";
        tt::expect_same_lower(s, before);
    }
}

// Small matrices worked by hand, every stored element checked.  The upper
// triangle starts as NaN: it must be overwritten before it is read.
TEST(Cholesky2, WorkedCasesLeaveTheStatedElements)
{
    struct Case {
        const char *what;
        Rows a;
        double tolerance;
        int expected;
        std::vector<double> block;  // storage order: column by column
    };
    const Case cases[] = {
        {"rejected pivot keeps its reduced column and reduces nothing later",
         {{4, 2, 1}, {2, 1.25, 1}, {1, 1, 3}},
         0.1,
         2,
         {4, 2, 1,  0.5, 0, 1,  0.25, 0.5, 2.75}},
        {"exactly duplicated column: the later copy is dropped",
         {{4, 2, 2, 1}, {2, 5, 5, 3}, {2, 5, 5, 3}, {1, 3, 3, 6}},
         1e-9,
         3,
         {4, 2, 2, 1,  0.5, 4, 5, 3,  0.5, 1, 0, 3,  0.25, 0.625, 0, 4.1875}},
        {"all zero: the zero pivot is accepted and its divisions give NaN",
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         1e-9,
         3,
         {0, 0, 0,  nan, nan, 0,  nan, nan, nan}},
        {"diagonal -1, 0, -2: negative rejected, zero accepted, NaN accepted",
         {{-1, 0, 0}, {0, 0, 0}, {0, 0, -2}},
         1e-9,
         -2,
         {0, 0, 0,  0, 0, 0,  0, nan, nan}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Square s = Square::lower(c.a);
        EXPECT_EQ(cholesky2(s.m(), s.n, c.tolerance), c.expected);
        tt::expect_block(s, c.block);
    }
}

// A positive definite matrix with inexact elements: full rank, and L D L'
// reproduces A within rounding.
TEST(Cholesky2, PositiveDefiniteMatrixIsReproducedByItsFactors)
{
    const Rows a = tt::positive_definite_4();
    const int n = 4;
    Square s = Square::lower(a);
    const Square before = s;
    ASSERT_EQ(cholesky2(s.m(), n, 1e-9), n);
    tt::expect_same_lower(s, before);

    // l(r, c) for r > c is stored at m[r][c]; l(c, c) is 1.
    auto l = [&](int r, int c) { return r == c ? 1.0 : (r > c ? s.at(r, c) : 0.0); };
    for (int k = 0; k < n; k++)
        EXPECT_GT(s.at(k, k), 0.0) << "d(" << k << ")";
    for (int r = 0; r < n; r++) {
        for (int c = 0; c <= r; c++) {
            double sum = 0;
            for (int k = 0; k < n; k++)
                sum += l(r, k) * s.at(k, k) * l(c, k);
            EXPECT_NEAR(sum, a[r][c], 1e-14) << "(L D L')(" << r << ", " << c << ")";
        }
    }
}

// A dependent column in inexact arithmetic: its pivot is a small negative
// rounding residue, far above -8 x threshold, so it is dropped without
// flipping the sign.  Being rejected, it reduces nothing after it: the
// factor of the other columns is exactly that of the matrix without it.
TEST(Cholesky2, DependentColumnIsDroppedAndLeavesTheRestAlone)
{
    Square s = Square::lower(tt::with_dependent_column());
    const Square before = s;
    EXPECT_EQ(cholesky2(s.m(), s.n, 1e-9), 4);
    EXPECT_TRUE(same(s.at(3, 3), 0.0));
    tt::expect_same_lower(s, before);

    Square reduced = Square::lower(tt::positive_definite_4());
    ASSERT_EQ(cholesky2(reduced.m(), 4, 1e-9), 4);
    const int kept[4] = {0, 1, 2, 4};
    for (int r = 0; r < 4; r++)
        for (int c = 0; c <= r; c++)
            EXPECT_TRUE(same(s.at(kept[r], kept[c]), reduced.at(r, c)))
                << "m[" << kept[r] << "][" << kept[c] << "]";
}

}  // namespace
