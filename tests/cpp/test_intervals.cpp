// coxfit_intervals through the embedded R session: the same bits as coxfit6
// when no row leaves the risk set, risk sets of rows that leave, the sums
// re-formed after a huge risk leaves, and the checks of the boundary.
#include "support.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Protects each object it is handed and releases them all at scope exit.
class Protector {
public:
    Protector() = default;
    Protector(const Protector &) = delete;
    Protector &operator=(const Protector &) = delete;
    ~Protector()
    {
        if (count_ > 0)
            UNPROTECT(count_);
    }
    SEXP operator()(SEXP s)
    {
        PROTECT(s);
        count_++;
        return s;
    }

private:
    int count_ = 0;
};

// Sorted data of one call; covariates column-major, n x p.
struct Data {
    std::vector<double> start, time, x, offset, weights;
    std::vector<int> status, stratum_end, start_order;
    int p = 0;
    int ties = 0;
    int max_iter = 0;
    std::vector<double> init;
};

SEXP doubles(Protector &keep, const std::vector<double> &v)
{
    SEXP s = keep(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
    for (size_t i = 0; i < v.size(); i++)
        REAL(s)[i] = v[i];
    return s;
}

SEXP integers(Protector &keep, const std::vector<int> &v)
{
    SEXP s = keep(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size())));
    for (size_t i = 0; i < v.size(); i++)
        INTEGER(s)[i] = v[i];
    return s;
}

struct Call {
    SEXP args[14];
    bool intervals;
    SEXP result;
};

void run(void *data)
{
    Call *c = static_cast<Call *>(data);
    SEXP *a = c->args;
    if (c->intervals)
        c->result = coxfit_intervals(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                     a[8], a[9], a[10], a[11], a[12], a[13]);
    else  // coxfit6 takes the same arguments without start and start_order
        c->result = coxfit6(a[0], a[2], a[3], a[4], a[5], a[6], a[7], a[9],
                            a[10], a[11], a[12], a[13]);
}

// The error message of an R condition.
SEXP keep_message(SEXP condition, void *message)
{
    *static_cast<std::string *>(message) =
        CHAR(STRING_ELT(VECTOR_ELT(condition, 0), 0));
    return R_NilValue;
}

SEXP run_caught(void *data)
{
    run(data);
    return static_cast<Call *>(data)->result;
}

// Calls one of the fits; on an R error returns R_NilValue and its message.
SEXP fit(Protector &keep, const Data &d, bool intervals, std::string *error = nullptr)
{
    const int n = static_cast<int>(d.time.size());
    SEXP x = keep(Rf_allocMatrix(REALSXP, n, d.p));
    for (size_t i = 0; i < d.x.size(); i++)
        REAL(x)[i] = d.x[i];
    Call c = {{keep(Rf_ScalarInteger(d.max_iter)), doubles(keep, d.start),
               doubles(keep, d.time), integers(keep, d.status), x,
               doubles(keep, d.offset), doubles(keep, d.weights),
               integers(keep, d.stratum_end), integers(keep, d.start_order),
               keep(Rf_ScalarInteger(d.ties)), keep(Rf_ScalarReal(1e-9)),
               keep(Rf_ScalarReal(1e-9)), doubles(keep, d.init),
               keep(Rf_ScalarInteger(1))},
              intervals, R_NilValue};
    std::string message;
    SEXP r = R_tryCatchError(run_caught, &c, keep_message, &message);
    if (error)
        *error = message;
    return keep(r);
}

SEXP element(SEXP list, const char *name)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(list); i++)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}

// Two strata, tied times, weights, offsets and two covariates, sorted.
Data two_strata()
{
    Data d;
    d.time = {1, 2, 2, 2, 4, 5, 1, 3, 3, 6};
    d.status = {1, 1, 1, 0, 1, 0, 0, 1, 1, 1};
    d.stratum_end = {0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    d.offset = {0.1, -0.2, 0, 0.3, 0, 0.05, -0.1, 0.2, 0, 0};
    d.weights = {1, 0.5, 2, 1, 1.5, 1, 1, 0.75, 1, 2};
    d.p = 2;
    d.x = {0.5, -1.2, 0.3, 2.0, -0.4, 1.1, 0.8, -0.6, 0.2, -1.5,
           1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
    d.start = std::vector<double>(10, -1);
    d.start_order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    d.init = {0.2, -0.3};
    d.max_iter = 20;
    return d;
}

using Intervals = tt::TransientMemory;

TEST_F(Intervals, WithoutExitsTheBitsOfTheRightCensoredFit)
{
    for (int ties = 0; ties < 2; ties++) {
        Protector keep;
        Data d = two_strata();
        d.ties = ties;
        SEXP a = fit(keep, d, true);
        SEXP b = fit(keep, d, false);
        ASSERT_NE(a, R_NilValue);
        ASSERT_NE(b, R_NilValue);
        ASSERT_EQ(XLENGTH(a), 8);
        for (const char *name : {"coef", "means", "u", "imat", "loglik", "sctest"}) {
            SEXP u = element(a, name), v = element(b, name);
            ASSERT_EQ(XLENGTH(u), XLENGTH(v)) << name;
            for (R_xlen_t i = 0; i < XLENGTH(u); i++)
                EXPECT_TRUE(tt::same(REAL(u)[i], REAL(v)[i])) << name << "[" << i << "]";
        }
        EXPECT_EQ(INTEGER(element(a, "iter"))[0], INTEGER(element(b, "iter"))[0]);
        EXPECT_EQ(INTEGER(element(a, "flag"))[0], INTEGER(element(b, "flag"))[0]);
    }
}

// No covariates, weights 1: the log likelihood is the events' offsets less
// the logs of the risk sums at the event times.  A row of risk e^20 is at
// risk at 7 only; it leaves at 3 (its start is 5), before the events at 2
// and 1, whose risk sums are 2 e^0.3 and 3 e^0.3 again only if the sums are
// formed anew: by subtraction they keep an error of about e^20 * 2^-53.
TEST_F(Intervals, RisksLeaveAndTheSumsAreFormedAgain)
{
    Protector keep;
    Data d;
    d.start = {0, 0, 0, 4, 5};
    d.time = {1, 2, 3, 7, 10};
    d.status = {1, 1, 0, 1, 0};
    d.offset = {0.3, 0.3, 0.3, 0.3, 20};
    d.weights = {1, 1, 1, 1, 1};
    d.stratum_end = {0, 0, 0, 0, 1};
    d.start_order = {1, 2, 3, 4, 5};
    SEXP r = fit(keep, d, true);
    ASSERT_NE(r, R_NilValue);
    const double small = std::exp(0.3);
    const double expected = 3 * 0.3 - std::log(std::exp(20.0) + small)
                            - std::log(2 * small) - std::log(3 * small);
    const double loglik = REAL(element(r, "loglik"))[0];
    EXPECT_LE(std::fabs(loglik - expected), 1e-15 * std::fabs(expected))
        << tt::hex(loglik) << " against " << tt::hex(expected);
}

struct Rejected {
    const char *what;
    void (*change)(Data &);
    const char *message;
};

TEST_F(Intervals, TheBoundaryRefusesWhatTheWalkCannotTrust)
{
    const Rejected cases[] = {
        {"empty interval", [](Data &d) { d.start[3] = 2; },
         "'start' must be less than 'time' in every row: element 4 has start 2 and time 2"},
        {"NaN start", [](Data &d) { d.start[0] = tt::nan; },
         "'start' must not contain NA or NaN (element 1)"},
        {"unsorted times", [](Data &d) { d.time[1] = 0.5; },
         "'time' must ascend within each stratum (element 2)"},
        {"short start", [](Data &d) { d.start.pop_back(); },
         "'start' must be a double vector of length at least n = 10"},
        {"short order", [](Data &d) { d.start_order.pop_back(); },
         "'start_order' must be an integer vector of length n = 10"},
        {"position out of range", [](Data &d) { d.start_order[2] = 11; },
         "'start_order' must hold positions from 1 to 10 (element 3)"},
        {"repeated position", [](Data &d) { d.start_order[2] = 2; },
         "'start_order' must hold each position once (element 3)"},
        {"across strata", [](Data &d) { std::swap(d.start_order[5], d.start_order[6]); },
         "'start_order' must keep each position within its stratum (element 6)"},
        {"not by start", [](Data &d) { d.start[0] = 0.5; },
         "'start_order' must sort each stratum by start (element 2)"},
        {"negative weight", [](Data &d) { d.weights[4] = -1; },
         "'weights' must be finite and not negative (element 5)"},
    };
    for (const Rejected &c : cases) {
        Protector keep;
        Data d = two_strata();
        c.change(d);
        std::string message;
        EXPECT_EQ(fit(keep, d, true, &message), R_NilValue) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
}

}  // namespace
