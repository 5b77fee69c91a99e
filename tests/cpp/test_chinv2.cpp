// chinv2: the inverse in place from the decomposition cholesky2 leaves.
#include "support.h"

#include <algorithm>

namespace {

using tt::nan;
using tt::same;
using tt::Square;

TEST(Chinv2, OrderZeroTouchesNothing)
{
    chinv2(nullptr, 0);
    Square s(1, 4.0);
    chinv2(s.m(), 0);
    EXPECT_TRUE(same(s.at(0, 0), 4.0));
}

TEST(Chinv2, OrderOne)
{
    struct Case {
        double d, expected;
    };
    const Case cases[] = {{4, 0.25}, {0, 0.0}, {-0.0, 0.0}, {-3, -3}, {nan, nan}};
    for (const Case &c : cases) {
        Square s(1, c.d);
        chinv2(s.m(), 1);
        EXPECT_TRUE(same(s.at(0, 0), c.expected)) << "d = " << c.d;
        if (c.expected == 0) {
            EXPECT_FALSE(std::signbit(s.at(0, 0))) << "d = " << c.d;
        }
    }
}

// A 3 x 3 factor written directly: d = (2, d(1), 4), l(1,0) = 0.5,
// l(2,0) = 0.25, l(2,1) = 3, NaN in the lower triangle (never read, all
// overwritten).  Every stored element is checked afterwards.  For d(1) = 0.5
// the diagonal and lower triangle are the exact inverse of L D L' and the
// upper triangle holds L^-1; for d(1) = 0 they are the inverse restricted to
// rows and columns 0 and 2, with row and column 1 cleared to +0 (m[0][1],
// m[1][1], m[1][2]) and the upper triangle kept.
TEST(Chinv2, HandWorkedFactors)
{
    struct Case {
        const char *what;
        double d1;
        std::vector<double> block;  // storage order: column by column
    };
    const Case cases[] = {
        {"positive pivots", 0.5, {1.390625, -1.9375, 0.3125, -0.5, 4.25, -0.75, 1.25, -3, 0.25}},
        {"zero pivot clears its row and column", 0, {0.515625, 0, -0.0625, -0.5, 0, 0, -0.25, 3, 0.25}},
        {"-0 pivot counts as zero", -0.0, {0.515625, 0, -0.0625, -0.5, 0, 0, -0.25, 3, 0.25}},
        {"NaN pivot: skipped first, then carries NaN", nan,
         {nan, nan, -0.0625, -0.5, nan, 0.75, -0.25, 3, 0.25}},
        {"negative pivot: skipped first, then used", -1,
         {0.265625, 0.3125, -0.0625, -0.5, 1.25, 0.75, -0.25, 3, 0.25}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Square s(3);
        s.at(0, 0) = 2;
        s.at(1, 1) = c.d1;
        s.at(2, 2) = 4;
        s.at(1, 0) = 0.5;
        s.at(2, 0) = 0.25;
        s.at(2, 1) = 3;
        chinv2(s.m(), 3);
        tt::expect_block(s, c.block);
    }
}

// After cholesky2: the diagonal and lower triangle times A give the identity
// within rounding; a dropped column's row and column are +0 and the rest is
// the inverse of A without them.
TEST(Chinv2, InvertsAfterTheDecomposition)
{
    struct Case {
        const char *what;
        std::vector<std::vector<double>> a;
        int rank;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {"positive definite", tt::positive_definite_4(), 4, {0, 1, 2, 3}},
        {"dependent column at 3", tt::with_dependent_column(), 4, {0, 1, 2, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Square s = Square::lower(c.a);
        ASSERT_EQ(cholesky2(s.m(), s.n, 1e-9), c.rank);
        chinv2(s.m(), s.n);
        const auto inverse = s.mirrored_lower();
        for (int r = 0; r < s.n; r++) {
            const bool r_kept = std::find(c.kept.begin(), c.kept.end(), r) != c.kept.end();
            for (int col = 0; col < s.n; col++) {
                if (!r_kept) {
                    EXPECT_TRUE(same(inverse[r][col], 0.0)) << "dropped row " << r << ", column " << col;
                    continue;
                }
                if (std::find(c.kept.begin(), c.kept.end(), col) == c.kept.end())
                    continue;
                double sum = 0;
                for (int k : c.kept)
                    sum += c.a[r][k] * inverse[k][col];
                EXPECT_NEAR(sum, r == col ? 1.0 : 0.0, 1e-14) << "(A X)(" << r << ", " << col << ")";
            }
        }
    }
}

}  // namespace
