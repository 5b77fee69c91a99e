// chsolve2: solve A x = y in place from the decomposition cholesky2 leaves.
#include "support.h"

#include <algorithm>

namespace {

using tt::nan;
using tt::same;
using tt::Square;

TEST(Chsolve2, OrderZeroLeavesTheVectorAlone)
{
    double y[1] = {7.0};
    chsolve2(nullptr, 0, y);
    EXPECT_TRUE(same(y[0], 7.0));
}

TEST(Chsolve2, OrderOneDividesOrGivesPositiveZero)
{
    struct Case {
        double d, y, expected;
    };
    const Case cases[] = {
        {4, 2, 0.5}, {-4, 2, -0.5}, {0, -5, 0.0}, {-0.0, -5, 0.0}, {nan, 1, nan},
    };
    for (const Case &c : cases) {
        Square s(1, c.d);
        double y[1] = {c.y};
        chsolve2(s.m(), 1, y);
        EXPECT_TRUE(same(y[0], c.expected)) << "d = " << c.d << ", y = " << c.y;
    }
}

// A 3 x 3 factor written directly: l(1,0) = 0.5, l(2,0) = 0.25, l(2,1) = 3,
// and the middle pivot d(1) varied.  The lower triangle holds NaN, which the
// solve must not read, and the matrix must come back unchanged.
TEST(Chsolve2, HandWorkedFactors)
{
    struct Case {
        const char *what;
        double d0, d1, d2;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"positive pivots", 2, 0.5, 4, {-1.546875, 4.3125, -0.4375}},
        {"negative pivot is divided by", 2, -1, 4, {0.703125, -0.1875, -0.4375}},
        {"zero pivot: component 0, and 0 is what the earlier ones use", 2, 0, 4,
         {0.609375, 0, -0.4375}},
        {"-0 pivot counts as zero", 2, -0.0, 4, {0.609375, 0, -0.4375}},
        {"NaN pivot spreads to the components before it", 2, nan, 4, {nan, nan, -0.4375}},
        {"NaN stops at a zero pivot's component", 2, 0, nan, {nan, 0, nan}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Square s(3);
        s.at(0, 0) = c.d0;
        s.at(1, 1) = c.d1;
        s.at(2, 2) = c.d2;
        s.at(1, 0) = 0.5;
        s.at(2, 0) = 0.25;
        s.at(2, 1) = 3;
        const Square before = s;
        double y[3] = {1, 2, 3};
        chsolve2(s.m(), 3, y);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(same(y[i], c.expected[i])) << "x[" << i << "]";
        EXPECT_EQ(std::memcmp(s.data.data(), before.data.data(), 9 * sizeof(double)), 0);
    }
}

// After cholesky2: the solution satisfies A x = y within rounding, and a
// dropped column's component is 0 while the others solve the system without
// it.  The decomposition itself is left bit for bit as it was.
TEST(Chsolve2, SolvesAfterTheDecomposition)
{
    const auto a4 = tt::positive_definite_4();
    const std::vector<double> y4 = {1.0, -2.0, 0.5, 3.0};
    struct Case {
        const char *what;
        std::vector<std::vector<double>> a;
        std::vector<double> y;
        int rank;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {"positive definite", a4, y4, 4, {0, 1, 2, 3}},
        {"dependent column at 3", tt::with_dependent_column(), {1.0, -2.0, 0.5, 9.0, 3.0}, 4,
         {0, 1, 2, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Square s = Square::lower(c.a);
        ASSERT_EQ(cholesky2(s.m(), s.n, 1e-9), c.rank);
        const Square decomposed = s;
        std::vector<double> x = c.y;
        chsolve2(s.m(), s.n, x.data());
        EXPECT_EQ(std::memcmp(s.data.data(), decomposed.data.data(), s.data.size() * sizeof(double)),
                  0);
        for (int r = 0; r < s.n; r++) {
            if (std::find(c.kept.begin(), c.kept.end(), r) == c.kept.end()) {
                EXPECT_TRUE(same(x[r], 0.0)) << "dropped component " << r;
                continue;
            }
            double ax = 0;
            for (int k : c.kept)
                ax += c.a[r][k] * x[k];
            EXPECT_NEAR(ax, c.y[r], 1e-14) << "(A x)[" << r << "]";
        }
    }
}

}  // namespace
