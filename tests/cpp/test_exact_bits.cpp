// Exact bits of a decompose, solve and invert sequence on a small matrix with
// inexact elements.  Every product, quotient, sum and difference is rounded
// on its own, in the order the kernels write them; the expected values were
// worked out that way, step by step.  Fusing the multiplies with the adds
// that follow them changes several of these results in the last bits (the
// decomposition's d(1), d(2) and l(2,1), all three solution components and
// eight of the nine elements after the inverse), so this test tells a
// contracted build from a guarded one.
#include "support.h"

namespace {

using tt::Square;

TEST(ExactBits, DecomposeSolveInvert)
{
    Square s = Square::lower({{1.7, 1.0, -0.1}, {1.0, 1.7, 0.7}, {-0.1, 0.7, 1.8}});

    ASSERT_EQ(cholesky2(s.m(), 3, 1e-9), 3);
    const std::vector<double> factor = {
        0x1.b333333333333p+0,  0x1.0000000000000p+0, -0x1.999999999999ap-4,
        0x1.2d2d2d2d2d2d3p-1,  0x1.1c9c9c9c9c9cap+0,  0x1.6666666666666p-1,
        -0x1.e1e1e1e1e1e1fp-5, 0x1.5d75d75d75d75p-1,  0x1.46b46b46b46b6p+0,
    };
    tt::expect_block(s, factor);

    double y[3] = {-0.7, -0.4, 0.2};
    chsolve2(s.m(), 3, y);
    const double solution[3] = {-0x1.745335eac5d66p-2, -0x1.1efde09570813p-4,
                                0x1.e3fae7cd0e029p-4};
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(tt::same(y[i], solution[i])) << "x[" << i << "]";
    tt::expect_block(s, factor);

    chinv2(s.m(), 3);
    tt::expect_block(s, {
        0x1.10c4fd07379d8p+0,  -0x1.8cf2d6d1b9868p-1, 0x1.715a6d884752bp-2,
        -0x1.2d2d2d2d2d2d3p-1, 0x1.43b6fa7b1e247p+0,  -0x1.11d4b24ef7159p-1,
        0x1.d75d75d75d75dp-2,  -0x1.5d75d75d75d75p-1, 0x1.9131abf0b7671p-1,
    });
}

}  // namespace
