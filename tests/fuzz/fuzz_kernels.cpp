// libFuzzer harness for the matrix kernels: cholesky2, chsolve2 and chinv2 on
// an arbitrary matrix of order 0..64 holding arbitrary doubles (NaN, +-Inf,
// +-0 and subnormals included), an arbitrary tolerance and right-hand side.
// Besides running them under the sanitizers, it checks what holds whatever
// the input:
//   - cholesky2 returns a rank of magnitude at most n and never changes the
//     lower triangle (m[i][j], j > i), which holds the caller's matrix;
//   - chsolve2 writes y only, leaves the matrix bit for bit as it was, and
//     gives +0 for every component whose diagonal element is zero;
//   - chinv2 clears the lower-triangle row and column of every zero diagonal
//     element;
//   - nothing is written outside the matrix and the vector (guard words).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
int cholesky2(double **matrix, int n, double tolerance);
void chsolve2(double **matrix, int n, double *y);
void chinv2(double **matrix, int n);
}

namespace {

constexpr int max_n = 64;
constexpr int guard = 8;
constexpr std::uint64_t guard_bits = 0x7ff4deadbeef1234ULL;  // a signalling NaN

double guard_value()
{
    double g;
    std::memcpy(&g, &guard_bits, sizeof g);
    return g;
}

bool guards_intact(const std::vector<double> &buffer, std::size_t len)
{
    for (int i = 0; i < guard; i++) {
        std::uint64_t a, b;
        std::memcpy(&a, &buffer[i], sizeof a);
        std::memcpy(&b, &buffer[guard + len + i], sizeof b);
        if (a != guard_bits || b != guard_bits)
            return false;
    }
    return true;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_positive_zero(double x) { return same_bits(x, 0.0); }

// Reads doubles from the input, cycling through it; zeros once it is empty.
struct reader {
    const std::uint8_t *data;
    std::size_t size, at;
    double next()
    {
        std::uint8_t bytes[8] = {0};
        for (int b = 0; b < 8 && size > 0; b++)
            bytes[b] = data[at++ % size];
        double x;
        std::memcpy(&x, bytes, sizeof x);
        return x;
    }
};

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant violated: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int n = data[0] % (max_n + 1);
    reader in = {data + 1, size - 1, 0};
    const double tolerance = in.next();

    const std::size_t nn = static_cast<std::size_t>(n) * n;
    std::vector<double> mbuf(nn + 2 * guard, guard_value());
    std::vector<double> ybuf(n + 2 * guard, guard_value());
    double *block = mbuf.data() + guard;
    double *y = ybuf.data() + guard;
    for (std::size_t e = 0; e < nn; e++)
        block[e] = in.next();
    for (int i = 0; i < n; i++)
        y[i] = in.next();
    std::vector<double *> columns(n > 0 ? n : 1);
    for (int i = 0; i < n; i++)
        columns[i] = block + static_cast<std::size_t>(i) * n;
    double **m = columns.data();
    const std::vector<double> original(block, block + nn);

    const int rank = cholesky2(m, n, tolerance);
    check(rank >= -n && rank <= n, "cholesky2 rank within [-n, n]");
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            check(same_bits(m[i][j], original[static_cast<std::size_t>(i) * n + j]),
                  "cholesky2 leaves the lower triangle unchanged");
    check(guards_intact(mbuf, nn), "cholesky2 writes only the matrix");

    const std::vector<double> factor(block, block + nn);
    chsolve2(m, n, y);
    check(nn == 0 || std::memcmp(block, factor.data(), nn * sizeof(double)) == 0,
          "chsolve2 leaves the matrix unchanged");
    check(guards_intact(ybuf, n), "chsolve2 writes only y");
    for (int i = 0; i < n; i++)
        if (m[i][i] == 0)
            check(is_positive_zero(y[i]), "chsolve2 gives +0 for a zero diagonal element");

    chinv2(m, n);
    check(guards_intact(mbuf, nn), "chinv2 writes only the matrix");
    for (int i = 0; i < n; i++) {
        if (factor[static_cast<std::size_t>(i) * n + i] != 0)
            continue;
        for (int j = 0; j < i; j++)
            check(is_positive_zero(m[j][i]), "chinv2 clears the row of a dropped column");
        for (int j = i; j < n; j++)
            check(is_positive_zero(m[i][j]), "chinv2 clears the column of a dropped column");
    }
    return 0;
}
