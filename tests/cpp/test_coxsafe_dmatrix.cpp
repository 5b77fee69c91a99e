// coxsafe: the clamp of a linear predictor; dmatrix: column-pointer views.
#include "support.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

using tt::same;

// Both limits belong to the range. Their nearest doubles on the outside must move to the limit and
// those on the inside must come back untouched, which pins the cut-offs to the last bit.
TEST(Coxsafe, ClampsToTheRangeAndKeepsInnerValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, expected;
    };
    const Case cases[] = {
        {-200, -200},
        {22, 22},
        {-200.5, -200},
        {22.5, 22},
        {std::nextafter(-200.0, -inf), -200},
        {std::nextafter(22.0, inf), 22},
        {std::nextafter(-200.0, 0.0), std::nextafter(-200.0, 0.0)},
        {std::nextafter(22.0, 0.0), std::nextafter(22.0, 0.0)},
        {-1000, -200},
        {1000, 22},
        {-inf, -200},
        {inf, 22},
        {0.0, 0.0},
        {-0.0, -0.0},
        {-3.25, -3.25},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(same(coxsafe(c.x), c.expected)) << "coxsafe(" << c.x << ")";
}

TEST(Coxsafe, ReturnsNaNUnchanged)
{
    // A quiet NaN with a payload and a sign: the very same bits come back.
    const std::uint64_t pattern = 0xfff8000000012345ULL;
    double x;
    // Copying the bytes sets the exact bit pattern, which no arithmetic on a NaN is sure to give.
    std::memcpy(&x, &pattern, sizeof x);
    ASSERT_TRUE(std::isnan(x));
    // Compared as integers, since a NaN is unequal even to itself.
    EXPECT_EQ(tt::bits(coxsafe(x)), pattern);
    EXPECT_TRUE(std::isnan(coxsafe(tt::nan)));
}

using Dmatrix = tt::TransientMemory;

TEST_F(Dmatrix, EntriesAreOneColumnLengthApart)
{
    struct Shape {
        int column_length, column_count;
    };
    // For 4 x 3 the entries sit at offsets 0, 4 and 8. With column length 0 all five entries equal
    // the start of the block.
    const Shape shapes[] = {{4, 3}, {1, 7}, {7, 1}, {0, 5}};
    std::vector<double> block(64);
    for (const Shape &s : shapes) {
        double **view = dmatrix(block.data(), s.column_length, s.column_count);
        for (int i = 0; i < s.column_count; i++) {
            EXPECT_EQ(view[i], block.data() + static_cast<std::ptrdiff_t>(i) * s.column_length)
                << "entry " << i << " of " << s.column_length << " x " << s.column_count;
        }
    }
}

// Entry i is column i and j the row within it, so view[2][1] is block[2 * 3 + 1], element 7.
TEST_F(Dmatrix, WritingThroughTheViewWritesOnlyThatElement)
{
    const int rows = 3, columns = 4;
    std::vector<double> block(rows * columns);
    double **view = dmatrix(block.data(), rows, columns);
    for (int i = 0; i < columns; i++) {
        for (int j = 0; j < rows; j++) {
            // Cleared before each write, or the 1.5 left by the previous element would fail the
            // check of the others.
            std::fill(block.begin(), block.end(), 0.0);
            view[i][j] = 1.5;
            for (int k = 0; k < rows * columns; k++)
                EXPECT_EQ(block[k], k == i * rows + j ? 1.5 : 0.0)
                    << "after writing m[" << i << "][" << j << "], element " << k;
        }
    }
}

// Offsets of more than 2^31 doubles must be formed in 64 bits.  The entries
// are compared as addresses only; nothing behind them exists or is touched.
TEST_F(Dmatrix, OffsetsBeyondThirtyTwoBitsAreExact)
{
    struct Shape {
        int column_length, column_count;
    };
    // The last offsets are 2 * INT_MAX = 4294967294 and 2^16 * 2^15 = 2^31, the latter just one
    // more than an int holds.
    const Shape shapes[] = {{INT_MAX, 3}, {1 << 16, (1 << 15) + 1}};
    double anchor = 0;
    // Expected addresses are computed as integers because pointer arithmetic far beyond anchor
    // would be undefined.
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(&anchor);
    for (const Shape &s : shapes) {
        // Being 64 bits wide, last keeps the products below from overflowing int.
        const std::int64_t last = s.column_count - 1;
        ASSERT_GT(last * s.column_length, static_cast<std::int64_t>(INT_MAX));
        double **view = dmatrix(&anchor, s.column_length, s.column_count);
        // In the second shape, entry 32767 has offset 2^31 - 65536, which still fits an int, and
        // entry 32768 is the first that does not.
        for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, last - 1, last}) {
            const std::uintptr_t expected =
                base + static_cast<std::uintptr_t>(i * s.column_length) * sizeof(double);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view[i]), expected)
                << "entry " << i << " with column length " << s.column_length;
        }
    }
}

}  // namespace
