// Sums on fixed grids (grid_sum.h): the same bits in any order of the terms,
// and within a few units in the last place of the exact sum of the rounded
// products, which a 113-bit float accumulates here with room to spare.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support.h"
#include "grid_sum.h"

namespace {

struct terms {
    std::vector<double> a, x;
    std::vector<int> keep;
};

// The sum of the kept products a_i (x_i - m), each rounded to a double as
// grid_dot forms it, accumulated in __float128.
double reference(const terms &t, double m)
{
    __float128 s = 0;
    for (std::size_t i = 0; i < t.a.size(); i++)
        if (t.keep[i] >= 0) s += static_cast<__float128>(t.a[i] * (t.x[i] - m));
    return static_cast<double>(s);
}

double grid(const terms &t, double m)
{
    return tolvanex::grid_dot(t.a.data(), t.keep.data(), t.x.data(),
                              static_cast<std::int64_t>(t.a.size()), m);
}

terms shuffled(const terms &t, std::mt19937_64 &rng)
{
    std::vector<std::size_t> o(t.a.size());
    for (std::size_t i = 0; i < o.size(); i++) o[i] = i;
    std::shuffle(o.begin(), o.end(), rng);
    terms s;
    for (std::size_t i : o) {
        s.a.push_back(t.a[i]);
        s.x.push_back(t.x[i]);
        s.keep.push_back(t.keep[i]);
    }
    return s;
}

// Terms that cancel: products of both signs spread over `decades` powers of
// ten around `scale`, a tenth of the rows not kept (with NaN covariates).
terms cancelling(std::size_t n, double scale, int decades, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_int_distribution<int> power(-decades, decades);
    terms t;
    for (std::size_t i = 0; i < n; i++) {
        t.a.push_back(unit(rng) * std::pow(10.0, power(rng)));
        const bool kept = i % 10 != 3;
        t.x.push_back(kept ? scale * unit(rng) : std::numeric_limits<double>::quiet_NaN());
        t.keep.push_back(kept ? static_cast<int>(i) : -1);
    }
    return t;
}

// Units in the last place of v.
double ulp(double v)
{
    return std::nextafter(std::fabs(v), std::numeric_limits<double>::infinity()) -
           std::fabs(v);
}

TEST(GridSum, SameBitsInAnyOrderAndCloseToTheExactSum)
{
    std::mt19937_64 rng(20261221);
    const struct {
        std::size_t n;
        double scale;
        int decades;
    } cases[] = {{1, 1.0, 0},      {7, 3.0, 2},        {1000, 1.0, 8},
                 {100000, 1.0, 4}, {5000, 1e300, 2},   {5000, 1e-300, 2},
                 {3000, 1e-310, 1}, {20000, 1.0, 15}};
    for (const auto &c : cases) {
        const terms t = cancelling(c.n, c.scale, c.decades, rng);
        const double m = 0.25 * c.scale;
        const double g = grid(t, m);
        const double r = reference(t, m);
        EXPECT_LE(std::fabs(g - r), 2 * ulp(r) + std::numeric_limits<double>::denorm_min())
            << "n = " << c.n << ", scale " << c.scale << ": " << g << " against " << r;
        for (int round = 0; round < 5; round++)
            EXPECT_TRUE(tt::same(grid(shuffled(t, rng), m), g))
                << "n = " << c.n << ", scale " << c.scale << ", shuffle " << round;
    }
}

TEST(GridSum, LargeTermsThatCancelLeaveTheSmallOnesExact)
{
    // 1e16 + 1 - 1e16 in any order: a sum in a fixed order loses the 1 when
    // the large terms come first; on the grids it is exact
    terms t;
    const double values[] = {1e16, 1.0, -1e16, 0.5, 3e15, -3e15};
    for (double v : values) {
        t.a.push_back(v);
        t.x.push_back(1.0);
        t.keep.push_back(0);
    }
    EXPECT_EQ(grid(t, 0.0), 1.5);
}

TEST(GridSum, EmptyZeroAndNotFinite)
{
    terms none;
    EXPECT_EQ(tolvanex::grid_dot(none.a.data(), none.keep.data(), none.x.data(), 0, 0.0), 0.0);
    terms t = {{0.0, 2.0, -1.0}, {5.0, 1.0, 1.0}, {0, 0, -1}};
    // the row not kept would add -1 (1 - 2); only 0 x 3 and 2 x (1 - 2) count
    EXPECT_EQ(grid(t, 2.0), -2.0);
    t.a[1] = 0;
    EXPECT_EQ(grid(t, 2.0), 0.0);
    t.x[0] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(grid(t, 2.0)));
}

TEST(GridSum, IntegerColumns)
{
    const std::vector<double> a = {0.1, -0.2, 0.3, 1e-17};
    const std::vector<int> x = {3, -7, 11, 1 << 30};
    const std::vector<int> keep = {0, 1, 2, 3};
    const std::vector<double> xd(x.begin(), x.end());
    EXPECT_TRUE(tt::same(tolvanex::grid_dot(a.data(), keep.data(), x.data(), 4, 0.5),
                         tolvanex::grid_dot(a.data(), keep.data(), xd.data(), 4, 0.5)));
}

}  // namespace
